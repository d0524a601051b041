// Runs a piece of a test on a thread with a small stack, the stack of a host's
// worker thread (128 KiB is musl's default for a new thread and what the fuzz
// targets run under): recursion that grows with the input and is not bounded
// overflows it at sizes a host meets, where the 8 MB of a main thread would hide
// the fault.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace LumivexTest {

constexpr std::size_t kSmallStack = 128 * 1024;

// Runs `body` on a new thread whose stack is `bytes` long and waits for it; false
// when the thread could not be made. `body` should keep test assertions out of
// its own frames (record what happened and check it afterwards).
inline bool RunOnStack(std::size_t bytes, const std::function<void()>& body)
{
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_t thread;
    const bool made =
        pthread_attr_setstacksize(&attributes, bytes) == 0 && pthread_create(
                                                                  &thread, &attributes,
                                                                  [](void* f) -> void* {
                                                                      (*static_cast<const std::function<void()>*>(f))();
                                                                      return nullptr;
                                                                  },
                                                                  const_cast<std::function<void()>*>(&body)) == 0;
    pthread_attr_destroy(&attributes);
    return made && pthread_join(thread, nullptr) == 0;
}

}  // namespace LumivexTest
