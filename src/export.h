// SPDX-License-Identifier: LGPL-2.1-or-later
// Marks a routine as part of the library's dynamic symbol table. Everything
// else is compiled hidden, and src/satlink.map lists the same names again so
// the linker refuses anything that slips through.
#pragma once

#define SATLINK_EXPORT __attribute__((visibility("default")))
