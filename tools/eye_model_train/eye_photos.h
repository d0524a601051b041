// The photos with faces that Debian packages ship, shared by tools/eye_model_train
// (which trains the "mobile" finder's eye model on them) and tools/finder_eval
// (which measures the finders on them). Each photo belongs to one of kEyeFolds
// folds: a held-out model for fold k is trained on the photos of the other folds
// and measured on those of fold k, so no face it is measured on was seen in
// training (the photos show different people).
#pragma once

#include <cstring>

struct EyePhoto {
    const char* path;
    int fold;
};

const int kEyeFolds = 2;

const EyePhoto kEyePhotos[] = {
    {"/usr/share/doc/libdlib19.1/examples/faces/2007_007763.jpg", 0},
    {"/usr/share/doc/libdlib19.1/examples/faces/2008_001009.jpg", 1},
    {"/usr/share/doc/libdlib19.1/examples/faces/2008_001322.jpg", 0},
    {"/usr/share/doc/libdlib19.1/examples/faces/2008_002079.jpg", 1},
    {"/usr/share/doc/libdlib19.1/examples/faces/2008_002470.jpg", 0},
    {"/usr/share/doc/libdlib19.1/examples/faces/2008_002506.jpg", 1},
    {"/usr/share/doc/libdlib19.1/examples/faces/2008_004176.jpg", 0},
    {"/usr/share/doc/libdlib19.1/examples/faces/2008_007676.jpg", 1},
    {"/usr/share/doc/libdlib19.1/examples/faces/2009_004587.jpg", 0},
    {"/usr/share/doc/libdlib19.1/examples/faces/Tom_Cruise_avp_2014_4.jpg", 1},
    {"/usr/share/doc/libdlib19.1/examples/faces/bald_guys.jpg", 0},
    {"/usr/share/doc/libdlib19.1/examples/faces/dogs.jpg", 1},
    {"/usr/lib/python3/dist-packages/skimage/data/astronaut.png", 0},
    {"/usr/lib/python3/dist-packages/skimage/data/camera.png", 1},
};

// Face chips of five more people (libdlib19.1's examples/johns, 150 x 150, cut
// and aligned around the face) only train the model: no finder is measured on
// them, so every held-out model trains on them all.
const char* const kEyeChipFolders[] = {
    "/usr/share/doc/libdlib19.1/examples/johns/John_Salley",
    "/usr/share/doc/libdlib19.1/examples/johns/John_Savage",
    "/usr/share/doc/libdlib19.1/examples/johns/John_Schneider",
    "/usr/share/doc/libdlib19.1/examples/johns/John_Shimkus",
    "/usr/share/doc/libdlib19.1/examples/johns/John_Simm",
};
