// SPDX-License-Identifier: LGPL-2.1-or-later
// The line a program of the project (satlink, satlink-sim, satlink-hub)
// gives for --version: its name, version and build, so that a report names
// exactly what ran.
#pragma once

#include <string>

namespace satlink {

// "PROGRAM 4.4.0 (compilação v4.4.0-12-gabc1234, x86-64)": the commit it
// was built from ("+" when the tree had changes; "sem git" outside a git
// tree) and the architecture.
std::string program_version(const std::string& program);

}  // namespace satlink
