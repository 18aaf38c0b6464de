#pragma once
// Outside programs that read and write patient documents (OCR, audio
// conversion, transcription) run as private children:
//  - every file they make gets no permissions for others (umask 077),
//  - their own scratch files go to the app's private folder (TMPDIR), not to
//    the system's shared temporary folder (ocrmypdf keeps page images there),
//  - each runs in a process group of its own that ends with the app: killed
//    at the app's quit, and by the kernel when the app itself is killed, so
//    no program writes a copy after the app has cleared its folder.
#include <QProcess>
#include <QProcessEnvironment>

namespace orvane::app {

// Sets `process` up as a private child with `environment` (TMPDIR added).
// Call before start().
void makePrivateChild(QProcess& process, QProcessEnvironment environment = QProcessEnvironment::systemEnvironment());

// Kills the process groups of every private child still running. For the quit.
void endPrivateChildren();

// Private children running right now (for tests).
int runningPrivateChildren();

}  // namespace orvane::app
