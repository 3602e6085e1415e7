/*
 * Names the calling thread through pthreads, ignoring failures such as an overlong name.
 */
#include "platform/thread_name.h"

#include <pthread.h>

void NameThisThread(const char* name) { (void)::pthread_setname_np(::pthread_self(), name); }
