/* Plays a WAV file into JACK input ports, sample for sample, then exits.
 *     ventora_jack_play [--loop] FILE.wav PORT...
 * Channel i of the file goes to the i-th port (the last channel repeats when there are more
 * ports than channels). Exit status 0 once every frame has been handed to the server.
 * With --loop the file plays over and over, without a gap, until SIGTERM or SIGINT; the client
 * then closes as at the end (a synchronous server stalls on a client killed without closing). */
#include "sound_file.h"

#include <jack/jack.h>

#include <signal.h>
#include <sys/prctl.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define MAX_PORTS 8

static jack_port_t* ports[MAX_PORTS];
static int numPorts, numChannels;
static float* frames; /* interleaved */
static sf_count_t numFrames, position;
static atomic_int started, finished, cyclesAfterEnd, stopRequested;
static int looping;

static void requestStop (int sig)
{
    (void) sig;
    atomic_store (&stopRequested, 1);
}

static int process (jack_nframes_t n, void* arg)
{
    (void) arg;
    const int playing = atomic_load (&started);
    for (int p = 0; p < numPorts; ++p)
    {
        float* out = jack_port_get_buffer (ports[p], n);
        const int ch = p < numChannels ? p : numChannels - 1;
        for (jack_nframes_t i = 0; i < n; ++i)
        {
            const sf_count_t f = looping ? (position + (sf_count_t) i) % numFrames : position + (sf_count_t) i;
            out[i] = playing && f < numFrames ? frames[f * numChannels + ch] : 0.0f;
        }
    }
    if (! playing)
        return 0;
    if (atomic_load (&finished))
        atomic_fetch_add (&cyclesAfterEnd, 1);
    position += n;
    if (looping)
        position %= numFrames;
    else if (position >= numFrames)
        atomic_store (&finished, 1);
    return 0;
}

int main (int argc, char** argv)
{
    looping = argc > 1 && strcmp (argv[1], "--loop") == 0;
    if (looping)
    {
        --argc;
        ++argv;
    }
    if (argc < 3 || argc - 2 > MAX_PORTS)
    {
        fprintf (stderr, "usage: ventora_jack_play [--loop] FILE.wav PORT...\n");
        return 2;
    }
    // A player whose test was killed would stay a client of a server that may be gone, and a
    // later server of the same name then stalls on it: it goes with its parent.
    const pid_t parent = getppid();
    prctl (PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        return 2;

    SF_INFO info;
    frames = readWholeFile (argv[1], &info);
    if (frames == NULL)
        return 2;
    numChannels = info.channels;
    numFrames = info.frames;
    if (looping)
    {
        if (numFrames < 1)
        {
            fprintf (stderr, "%s holds no frames to loop\n", argv[1]);
            return 2;
        }
        signal (SIGTERM, requestStop);
        signal (SIGINT, requestStop);
    }

    jack_status_t status;
    jack_client_t* client = jack_client_open ("ventora-play", JackNoStartServer, &status);
    if (client == NULL)
    {
        fprintf (stderr, "no JACK server (status 0x%x)\n", (unsigned) status);
        return 1;
    }
    if ((double) jack_get_sample_rate (client) != (double) info.samplerate)
        fprintf (stderr, "warning: file at %d Hz, server at %u Hz\n", info.samplerate, jack_get_sample_rate (client));

    numPorts = argc - 2;
    for (int p = 0; p < numPorts; ++p)
    {
        char name[16];
        snprintf (name, sizeof name, "out_%d", p + 1);
        ports[p] = jack_port_register (client, name, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        if (ports[p] == NULL)
        {
            fprintf (stderr, "cannot register port %s\n", name);
            return 1;
        }
    }

    jack_set_process_callback (client, process, NULL);

    if (jack_activate (client) != 0)
    {
        fprintf (stderr, "cannot activate the client\n");
        return 1;
    }
    for (int p = 0; p < numPorts; ++p)
    {
        if (jack_connect (client, jack_port_name (ports[p]), argv[p + 2]) != 0)
        {
            fprintf (stderr, "cannot connect to %s\n", argv[p + 2]);
            jack_client_close (client);
            return 1;
        }
    }

    /* Playback starts with the first cycle after every connection is made. */
    atomic_store (&started, 1);
    /* A synchronous server runs every client of a cycle before the next: two more cycles of
     * ours and the last frames have reached the destination. */
    while (atomic_load (&cyclesAfterEnd) < 2 && ! atomic_load (&stopRequested))
        usleep (10000);
    jack_client_close (client);
    free (frames);
    return 0;
}
