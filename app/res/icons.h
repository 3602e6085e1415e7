// The images of the program's icons (app, connected, search), compiled into the program.
#pragma once

#include <QString>

// Makes the images readable and returns the resource folder that holds "<image>.svg" for the
// image name of every icon resource. They sit in a static library, from which nothing would
// pull them into the program by itself. Safe to call again; needs no QApplication.
QString ProgramIconFolder();
