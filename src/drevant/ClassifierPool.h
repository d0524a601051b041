// The process-wide classifier pool of the face-quality engine. It holds the
// classifier data file (a landmark model path, or "legacy" or "mobile"), which
// decides the face-finder configuration of every instance, and owns the
// face-finder (VuzaDozuru_SDK_*) and face-attribute (ZiveZezodoroz_*) instances:
// idle ones in two queues, and one of each bound to every thread that uses an
// engine, kept in thread slots and given back when the thread ends or its last
// engine goes (on a reused thread, Quelix::ReusedThread, also when its body
// returns).
//
// Threads: every operation may be called from any thread. One mutex guards the
// data file, the queues, the active lists, the returning flag and the recorded
// total; new instances are built outside it (each load parses its
// configuration). An instance bound to a thread is used by that thread only.
#pragma once

#include "VuzaDozuru_SDK.h"
#include "ZiveZezodoroz.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Quelix {

// Shared owning references to pooled instances; the last reference releases
// the instance (VuzaDozuru_SDK_Release, ZiveZezodoroz_Release). A handle may
// hold no instance.
typedef std::shared_ptr<VuzaDozuru_SDK_Lib> SharedVuzaDozuruHandle;

// One face-attribute instance with the serial number of the face whose picture
// and record it was last given (0: none). The face-attribute library
// recognises its current face and picture by address; the serial lets a face
// tell whether the instance holds another face's inputs, whose addresses may
// since have been reused.
struct ZiveZezodorozInstance {
    explicit ZiveZezodorozInstance(ZiveZezodoroz_SDK_Lib* lib) : lib(lib) {}
    ~ZiveZezodorozInstance();
    ZiveZezodorozInstance(const ZiveZezodorozInstance&) = delete;
    ZiveZezodorozInstance& operator=(const ZiveZezodorozInstance&) = delete;
    // The library forgets the face and picture it was given (and gives back
    // its copy of the picture); the next face is taken as new, at any address.
    void Forget();
    ZiveZezodoroz_SDK_Lib* lib;
    uint64_t boundFace = 0;
};
typedef std::shared_ptr<ZiveZezodorozInstance> SharedZiveZezodorozHandle;

void VuzaDozuruDelete(VuzaDozuru_SDK_Lib* lib);

namespace DrevantApi {

// Sets the data file once (801 when set; 800 when the model file cannot be
// read or the first instance pair does not load, with the reason in the
// message) and fills the pool to one idle pair.
void SetClassifierDataFile(const std::string& name);
// Forgets the data file; instances keep their configuration.
void ClearClassifierDataFile();
// 0 "legacy", 1 model file (any other name), 2 "mobile".
int GetFFClassifierType();
// Grows or trims the idle pairs towards n (803 for n < 0; 802, 805 from
// instance creation) and turns returning on.
void AdjustInactiveClassifierPool(int n);
// Drops every pooled instance and stops returning instances to the pool.
void ClearAllClassifiers();
// The calling thread's instances, bound on first use (802, 805 when one has to
// be made and cannot).
SharedVuzaDozuruHandle GetThreadVuzaDozuruClassifier();
SharedZiveZezodorozHandle GetThreadZiveZezodorozClassifier();
// The calling thread's bound face-attribute instance, or an empty handle; binds nothing.
SharedZiveZezodorozHandle PeekThreadZiveZezodorozClassifier();
// Gives the calling thread's instances back when nothing but the slot and the
// active list holds them.
void ReleaseThreadClassifiers();
// 802 when no data file is set.
void CheckDataFileSet();
int GetActiveClassifierCount();
int GetInactiveClassifierCount();

}  // namespace DrevantApi
}  // namespace Quelix
