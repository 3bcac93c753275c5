/* Reading a whole sound file for the JACK helpers. */
#pragma once

#include <sndfile.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The file's frames, interleaved, with one spare frame of silence; NULL (after saying why on
 * stderr) when it cannot be read. `info` receives the file's channels, frames and rate. */
static float* readWholeFile (const char* path, SF_INFO* info)
{
    memset (info, 0, sizeof *info);
    SNDFILE* file = sf_open (path, SFM_READ, info);
    if (file == NULL || info->channels < 1)
    {
        fprintf (stderr, "cannot read %s\n", path);
        return NULL;
    }
    float* frames = calloc ((size_t) (info->frames * info->channels + 1), sizeof (float));
    if (frames == NULL || sf_readf_float (file, frames, info->frames) != info->frames)
    {
        fprintf (stderr, "cannot read the frames of %s\n", path);
        free (frames);
        sf_close (file);
        return NULL;
    }
    sf_close (file);
    return frames;
}
