// The walls the helper puts up around itself before it parses a byte of the
// page, for the rest of its life. Linux only.
#pragma once

#include "budget.h"

namespace walls {

struct WallChoice {
  bool landlock = true;
  bool seccomp = true;
  int landlock_abi_cap = 0;  // 0: whatever the kernel offers
};

// CPU time, address space, file size, descriptors and core dumps, from the
// page's budget; limits the caller set lower stay as they are.
void limit_resources(const Budget &budget);

// Every capability given up, inheritable, ambient and bounding ones too:
// a helper started by root keeps no privilege.
void drop_capabilities();

// The capabilities dropped, no new privileges, no core dump, then Landlock
// handling every right the kernel knows and granting none, then the seccomp
// allow-list. Goes without what the kernel lacks and never says so.
void raise_walls(const WallChoice &choice);

}  // namespace walls
