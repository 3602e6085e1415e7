#pragma once

// Names the calling thread as tools that list a process's threads show it (15 bytes at most).
void NameThisThread(const char* name);
