// accel_model_wrap: wraps an ONNX model into the model file of our
// accelerator runtime layer, one stage per batch size.
//
//   accel_model_wrap --batches 1,4,8 [--name NET] [--library-path DIR]
//                    model.onnx out.accmodel
//
// --library-path is the folder of the ONNX Runtime library used to learn the
// shapes (one of the folders it may be loaded from); without it the system's
// library search finds libonnxruntime.so.
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "vud/bmruntime/model_file.h"
#include "vud/inference/accelerator_model.h"

namespace {

int usage() {
  std::cerr << "usage: accel_model_wrap --batches B1,B2,... [--name NET] [--library-path DIR] "
               "model.onnx out.accmodel\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> batches;
  std::string name;
  std::string libraryPath;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--batches" || arg == "--name" || arg == "--library-path") && i + 1 < argc) {
      const std::string value = argv[++i];
      if (arg == "--name") {
        name = value;
      } else if (arg == "--library-path") {
        libraryPath = value;
      } else {
        std::stringstream items(value);
        std::string item;
        while (std::getline(items, item, ',')) {
          try {
            batches.push_back(std::stoi(item));
          } catch (const std::exception&) {
            std::cerr << "accel_model_wrap: bad batch size '" << item << "'\n";
            return 2;
          }
        }
      }
    } else if (!arg.empty() && arg[0] == '-') {
      return usage();
    } else {
      files.push_back(arg);
    }
  }
  if (files.size() != 2 || batches.empty()) return usage();
  if (name.empty()) {
    name = files[0].substr(files[0].find_last_of('/') + 1);
    name = name.substr(0, name.find('.'));
  }
  try {
    std::ifstream in(files[0], std::ios::binary);
    if (!in) throw std::runtime_error(files[0] + ": cannot be read");
    const std::string onnx((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    vud::data::context::v2::Context runtime;
    if (!libraryPath.empty()) runtime["library_path"] = libraryPath;
    auto model = vud::inference::wrapOnnxForAccelerator(onnx, batches, name, runtime);
    vud::bmruntime::writeModelFile(files[1], model);
  } catch (const std::exception& e) {
    std::cerr << "accel_model_wrap: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
