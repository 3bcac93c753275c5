/* Plays a WAV file into JACK ports while recording other ports, then exits.
 *     ventora_jack_loop IN.wav OUT.f32 PLAY_PORT... -- RECORD_PORT...
 * Channel i of the file goes to the i-th play port. OUT.f32 receives the recorded ports
 * interleaved as native 32-bit floats, from the cycle playback starts in until the file's
 * length plus half a second has passed. Player and recorder are two clients, so a plug-in
 * between them runs in the same cycle without a feedback loop in the graph. Both place their
 * frames by the server's frame clock: a cycle a client misses (an xrun on a loaded machine)
 * leaves a gap of silence in OUT.f32 instead of shifting what follows. */
#include "sound_file.h"

#include <jack/jack.h>

#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define MAX_PORTS 8

static jack_port_t *playPorts[MAX_PORTS], *recordPorts[MAX_PORTS];
static int numPlay, numRecord, numChannels;
static float *frames, *recorded; /* interleaved */
static sf_count_t numFrames, recordLength;
static atomic_int started, finished;
static _Atomic jack_nframes_t startTime; /* frame time of the first played cycle, +1 (0: none yet) */

/* Frames since playback started, by the frame clock of the cycle being processed; -1 before. */
static sf_count_t cyclePosition (jack_client_t* client)
{
    const jack_nframes_t start = atomic_load (&startTime);
    return start == 0 ? -1 : (sf_count_t) (jack_nframes_t) (jack_last_frame_time (client) - (start - 1));
}

static int play (jack_nframes_t n, void* arg)
{
    jack_client_t* client = arg;
    if (atomic_load (&started) && atomic_load (&startTime) == 0)
        atomic_store (&startTime, jack_last_frame_time (client) + 1);
    const sf_count_t position = cyclePosition (client);
    for (int p = 0; p < numPlay; ++p)
    {
        float* out = jack_port_get_buffer (playPorts[p], n);
        const int ch = p < numChannels ? p : numChannels - 1;
        for (jack_nframes_t i = 0; i < n; ++i)
        {
            const sf_count_t f = position + (sf_count_t) i;
            out[i] = position >= 0 && f < numFrames ? frames[f * numChannels + ch] : 0.0f;
        }
    }
    return 0;
}

static int record (jack_nframes_t n, void* arg)
{
    jack_client_t* client = arg;
    const sf_count_t position = cyclePosition (client);
    if (position < 0 || atomic_load (&finished))
        return 0;
    for (int p = 0; p < numRecord; ++p)
    {
        const float* in = jack_port_get_buffer (recordPorts[p], n);
        for (jack_nframes_t i = 0; i < n && position + (sf_count_t) i < recordLength; ++i)
            recorded[(position + (sf_count_t) i) * numRecord + p] = in[i];
    }
    if (position + (sf_count_t) n >= recordLength)
        atomic_store (&finished, 1);
    return 0;
}

static jack_client_t* openClient (const char* name, JackProcessCallback callback)
{
    jack_status_t status;
    jack_client_t* client = jack_client_open (name, JackNoStartServer, &status);
    if (client == NULL)
    {
        fprintf (stderr, "no JACK server (status 0x%x)\n", (unsigned) status);
        exit (1);
    }
    jack_set_process_callback (client, callback, client);
    return client;
}

static jack_port_t* registerPort (jack_client_t* client, const char* prefix, int index, unsigned long flags)
{
    char name[16];
    snprintf (name, sizeof name, "%s_%d", prefix, index + 1);
    jack_port_t* port = jack_port_register (client, name, JACK_DEFAULT_AUDIO_TYPE, flags, 0);
    if (port == NULL)
    {
        fprintf (stderr, "cannot register port %s\n", name);
        exit (1);
    }
    return port;
}

static void connectOrExit (jack_client_t* client, const char* from, const char* to)
{
    if (jack_connect (client, from, to) != 0)
    {
        fprintf (stderr, "cannot connect %s to %s\n", from, to);
        exit (1);
    }
}

int main (int argc, char** argv)
{
    int separator = 0;
    for (int i = 3; i < argc; ++i)
        if (strcmp (argv[i], "--") == 0)
            separator = i;
    numPlay = separator - 3;
    numRecord = argc - separator - 1;
    if (separator == 0 || numPlay < 1 || numPlay > MAX_PORTS || numRecord < 1 || numRecord > MAX_PORTS)
    {
        fprintf (stderr, "usage: ventora_jack_loop IN.wav OUT.f32 PLAY_PORT... -- RECORD_PORT...\n");
        return 2;
    }

    SF_INFO info;
    frames = readWholeFile (argv[1], &info);
    if (frames == NULL)
        return 2;
    numChannels = info.channels;
    numFrames = info.frames;
    recordLength = numFrames + info.samplerate / 2;
    recorded = calloc ((size_t) (recordLength * numRecord), sizeof (float));
    if (recorded == NULL)
    {
        fprintf (stderr, "cannot hold the recording\n");
        return 2;
    }

    jack_client_t* player = openClient ("ventora-loop-play", play);
    jack_client_t* recorder = openClient ("ventora-loop-record", record);
    if ((double) jack_get_sample_rate (player) != (double) info.samplerate)
        fprintf (stderr, "warning: file at %d Hz, server at %u Hz\n", info.samplerate, jack_get_sample_rate (player));

    for (int p = 0; p < numPlay; ++p)
        playPorts[p] = registerPort (player, "out", p, JackPortIsOutput);
    for (int p = 0; p < numRecord; ++p)
        recordPorts[p] = registerPort (recorder, "in", p, JackPortIsInput);
    if (jack_activate (player) != 0 || jack_activate (recorder) != 0)
    {
        fprintf (stderr, "cannot activate the clients\n");
        return 1;
    }
    for (int p = 0; p < numPlay; ++p)
        connectOrExit (player, jack_port_name (playPorts[p]), argv[3 + p]);
    for (int p = 0; p < numRecord; ++p)
        connectOrExit (recorder, argv[separator + 1 + p], jack_port_name (recordPorts[p]));

    /* Playback and recording start with the first cycle after every connection is made. */
    atomic_store (&started, 1);
    while (! atomic_load (&finished))
        usleep (10000);
    jack_client_close (player);
    jack_client_close (recorder);

    FILE* out = fopen (argv[2], "wb");
    if (out == NULL || fwrite (recorded, sizeof (float), (size_t) (recordLength * numRecord), out) != (size_t) (recordLength * numRecord)
        || fclose (out) != 0)
    {
        fprintf (stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    free (frames);
    free (recorded);
    return 0;
}
