// A scripted face-quality engine for the video engine's tests: implements the
// qx_drevant_* functions the video engine calls, with faces, metric statuses,
// scores, feature locations and profiles that a test sets up beforehand.
//
// A frame chooses its scene by the red byte of its first pixel (frames in
// these tests are filled with one colour). Profiles are chosen by their text.
// Every function is thread-safe (one process-wide lock).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace fake {

struct Face {
    std::map<int, int> statuses;                      // metric -> status (absent: OK when listed, else 0)
    std::map<int, double> scores;                     // metric -> score (absent: 0)
    std::map<int, std::pair<float, float>> features;  // feature -> location (absent: not found)
    double compliance = 80;
};

struct Scene {
    int faces = 1;  // -1: the face search fails
    Face face;
    std::vector<uint8_t> detection_data;  // what a search leaves for tracking
};

struct Profile {
    std::vector<int> metrics;
    std::map<std::pair<int, int>, double> values;  // (metric, constraint 2 MIN / 3 MAX) -> value
};

// One analysed frame, as the face search saw it.
struct Search {
    uint8_t scene = 0;
    unsigned width = 0, height = 0, stride = 0;
    size_t size = 0;
    double minimum = -1, maximum = -1, sensitivity = -1, granularity = -1;
    int mode = -1;
    std::vector<uint8_t> tracked;  // detection data given before the search
};

void Reset();  // no scenes, no profiles, classifiers loaded, type 2, version 6100301, gate open
void SetScene(uint8_t id, const Scene& scene);
void SetProfile(const std::string& text, const Profile& profile);
void SetClassifierLoaded(bool loaded);
void SetClassifierType(int type);
void SetVersion(int version);
// While closed, face searches wait (at most 120 s: a bound for a test that never
// opens it, not a speed requirement) for the gate to open.
void CloseGate();
void OpenGate();
int WaitingAtGate();
// Waits (at most 300 s) until n face searches wait at the gate.
bool WaitForGate(int n);
// Fails the next qx_drevant_set_image_raw calls.
void FailImages(int count);

int LiveEngines();
int LiveFaces();
int LivePersistingProfiles();
std::vector<Search> Searches();  // the last 256
void ClearSearches();

}  // namespace fake
