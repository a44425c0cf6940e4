#include "agent_helpers.h"

#include "http_server/http_server_interface.h"
#include "quoted_name.h"
#include "vud/data/context.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <fstream>
#include <iostream>
#include <stdexcept>

const std::chrono::steady_clock::time_point STATIC_INIT_TIMESTAMP =
    std::chrono::steady_clock::now();

int64_t millisecondsFrom(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                              from)
             .count() /
         1000000;
}

std::string formatException(const std::exception& e, int depth) {
  std::string line = std::string(static_cast<size_t>(depth), ' ') + "exception: " + e.what() + "\n";
  const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
  if (!nested || !nested->nested_ptr()) return line;
  try {
    nested->rethrow_nested();
  } catch (const std::exception& inner) {
    return line + formatException(inner, depth + 1);
  } catch (...) {
    return line + "%UNKNOWN%\n";
  }
  return line;
}

vud::data::context::v2::Context queryStringToContext(const std::string& query) {
  vud::data::context::v2::Context result;
  size_t begin = 0;
  while (begin < query.size()) {
    size_t end = query.find('&', begin);
    if (end == std::string::npos) end = query.size();
    const std::string piece = query.substr(begin, end - begin);
    const size_t equals = piece.find('=');
    if (equals == std::string::npos) {
      result[http_server::percentDecoded(piece, true)] = std::string();
    } else {
      result[http_server::percentDecoded(piece.substr(0, equals), true)] =
          http_server::percentDecoded(piece.substr(equals + 1), true);
    }
    begin = end + 1;
  }
  return result;
}

std::string templateNameToMethodRecognizerFilename(const std::string& templateName) {
  const std::string code = templateName.substr(8);
  // Template names come from the platform and the face database; the result
  // is joined to a configuration directory and must stay inside it.
  if (code.find('/') != std::string::npos || code.find('\0') != std::string::npos)
    throw std::invalid_argument("Template name is not a plain name: " + quotedName(templateName));
  return "method" + code + "_recognizer.xml";
}

std::string recognizerMethodNameToTemplateName(const std::string& methodName) {
  std::string code = methodName.substr(7);
  code.replace(code.find('.'), 1, "v");
  return "template" + code;
}

void openFileExperiment(std::string& path) {
  {
    QFile file(QString::fromLocal8Bit(path.c_str()));
    const bool opened = file.open(QIODevice::ReadOnly);
    std::clog << "QFile QString::fromLocal8Bit " << opened << " " << file.isOpen() << std::endl;
    file.close();
  }
  {
    const QByteArray utf8 = QString::fromStdString(path).toUtf8();
    QFile file(QString::fromUtf8(utf8.constData()));
    const bool opened = file.open(QIODevice::ReadOnly);
    std::clog << "QFile QString::fromStdString toUtf8 " << opened << " " << file.isOpen()
              << std::endl;
    file.close();
  }
  std::ifstream stream(path);
  std::clog << "std::ifstream std::string " << stream.is_open() << std::endl;
  stream.close();
}
