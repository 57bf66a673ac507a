/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* An application built the system's way (on i386: 32-bit time_t and off_t)
 * calls the library, which is built with 64-bit time and offsets: nothing it
 * passes holds a time_t or an off_t of the library's width. The one routine
 * that takes a time, _get_proc_time, takes the struct timeval the
 * application has. */
#include <stdio.h>
#include <sys/time.h>

#include "satlink.h"

/* Internal routine exported by name, declared as applications declare it. */
double _get_proc_time(struct timeval *start);

int main(void) {
  struct timeval start;
  double ms;
  gettimeofday(&start, NULL);
  start.tv_sec -= 2; /* two seconds ago */
  ms = _get_proc_time(&start);
  printf("time_t: %u bytes; elapsed: %.1f ms\n", (unsigned)sizeof(time_t), ms);
  if (ms < 2000.0 || ms > 7000.0) {
    fprintf(stderr, "_get_proc_time read the application's struct timeval wrongly: %.1f ms\n", ms);
    return 1;
  }
  if (VersaoLib() == NULL) return 1;
  return 0;
}
