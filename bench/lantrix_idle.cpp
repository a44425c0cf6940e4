// The baseline of the start-up benchmark: a program that links what lantrix
// links (the shell and every library under it, Qt widgets) and does nothing.
#include <QApplication>

#include "shell/QLantrix.h"

int main(int argc, char** argv) {
  // Never true; it keeps the references, so the same libraries are loaded.
  if (argc > 100000) {
    QApplication app(argc, argv);
    QLantrix lantrix(argc, argv, &app);
    lantrix.run();
  }
  return 0;
}
