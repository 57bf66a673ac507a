// SPDX-License-Identifier: LGPL-2.1-or-later
#include "program_version.h"

#include "program_build.h"

namespace satlink {

// Assembles the version line from compile-time values: the architecture is the program's own, so
// an i386 build says i386 on an x86-64 machine too.
std::string program_version(const std::string& program) {
#if defined(__x86_64__)
  const char* arch = "x86-64";
#elif defined(__i386__)
  const char* arch = "i386";
#else
  const char* arch = "outra arquitetura";
#endif
  return program + " " + SATLINK_PROGRAM_VERSION + " (compilação " + SATLINK_PROGRAM_BUILD + ", " + arch + ")";
}

}  // namespace satlink
