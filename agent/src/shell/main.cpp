// lantrix, the TALO Agent.
#include <QCoreApplication>
#include <QTimer>

#include "shell/QLantrix.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  auto* lantrix = new QLantrix(argc, argv, &app);
  QObject::connect(lantrix, SIGNAL(finished()), &app, SLOT(quit()));
  QTimer::singleShot(0, lantrix, SLOT(run()));
  app.exec();
  const int exitCode = QLantrix::_exitCode;
  delete lantrix;
  return exitCode;
}
