#include "qjson_functions.h"

#include "filesystem_utils.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

namespace QJsonFunctions {

namespace {

// Paths are handed around as bytes in the local encoding; a NUL ends them.
QString localPath(const std::string& path) { return QString::fromLocal8Bit(path.c_str()); }

}  // namespace

std::string getFileContents(const std::string& path) {
  QFile file(localPath(path));
  std::string contents;
  if (file.open(QIODevice::ReadOnly | QIODevice::Text)) {
    const QByteArray bytes = file.readAll();
    contents.assign(bytes.constData(), static_cast<size_t>(bytes.size()));
  }
  file.close();
  return contents;
}

void setFileContents(const std::string& path, const std::string& text) {
  // Paths end at their first NUL, as for reading.
  utils::filesystem::replaceFileContents(std::string(path.c_str()), text);
}

std::string qjson2string(const QJsonObject& object) {
  const QByteArray json = QJsonDocument(object).toJson(QJsonDocument::Indented);
  return QString::fromUtf8(json.constData()).toUtf8().toStdString();
}

}  // namespace QJsonFunctions
