// How the tests wait for what another thread or process does: asked again
// and again, never for longer than a limit, so that a fault fails the test
// instead of hanging it.
#ifndef TESTS_WAITUNTIL_H
#define TESTS_WAITUNTIL_H

#include <chrono>
#include <thread>

/// Whether @a done () came true within @a limit, asked every @a every.
template <class Done>
bool
waitUntil (Done done, std::chrono::milliseconds limit, std::chrono::milliseconds every = std::chrono::milliseconds (10))
{
  const auto end = std::chrono::steady_clock::now () + limit;
  while (!done ())
    {
      if (std::chrono::steady_clock::now () > end)
        return false;
      std::this_thread::sleep_for (every);
    }
  return true;
}

#endif /* TESTS_WAITUNTIL_H */
