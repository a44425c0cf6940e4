// face_roc_calibrate: measures the "roc" rows of the agent's recognition
// method (method9v300_recognizer.xml) over the calibration pictures, with
// templates made through the engine's client wrapper.
//
//   face_roc_calibrate WORKSPACE FACE_MODELS
//
// WORKSPACE is an empty folder the engine's files are laid out in
// (face_engine_workspace; VUD_SOURCE_DIR and VUD_ENGINE_TEST_ROOT as ctest
// sets them), FACE_MODELS the folder of tools/make_face_models.py. The rows
// go to the standard output; the counts, the distances' extremes and the
// share of codes at the clipping ends to the standard error. A small-sample
// calibration of this project's pictures, not a population estimate.
#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "deze/service.h"
#include "face_calibration.h"
#include "face_engine_workspace.h"
#include "vud/modules/model_keys.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: face_roc_calibrate WORKSPACE FACE_MODELS\n";
    return 2;
  }
  try {
    const std::string workspace = argv[1];
    const std::string faces = argv[2];
    const std::string confDir = face_engine_workspace::layOut(workspace);
    face_calibration::loadKeys(confDir);
    const char* root = std::getenv("VUD_ENGINE_TEST_ROOT");
    if (root == nullptr) throw std::runtime_error("VUD_ENGINE_TEST_ROOT is not set");
    std::filesystem::copy_file(std::string(root) + "/conf/facerec/fld_capturer_uld_mesh.xml",
                               confDir + "fld_capturer_uld_mesh.xml",
                               std::filesystem::copy_options::overwrite_existing);
    const auto service =
        deze::RorurudAreravo::createService(std::string(root) + "/lib/rozurezrec.so", confDir);
    const auto recognizer =
        service->createRecognizer(deze::Config("method9v300_recognizer.xml"), true, true, false);
    const auto capturer = service->createCapturer(deze::Config("fld_capturer_uld_mesh.xml"));

    std::vector<face_calibration::Picture> pictures = face_calibration::highResolutionFaces(faces);
    for (face_calibration::Picture& p : face_calibration::lfwFaces(faces))
      pictures.push_back(std::move(p));
    const face_calibration::Made made =
        face_calibration::makeTemplates(*capturer, *recognizer, pictures);
    const face_calibration::Distances d = face_calibration::distances(*recognizer, made);
    const face_calibration::Clipping clipping = face_calibration::clippedShare(made);
    std::cerr << made.templates.size() << " faces, " << made.missed << " pictures without one; "
              << d.same.size() << " same-person pairs (largest "
              << *std::max_element(d.same.begin(), d.same.end()) << "), " << d.different.size()
              << " different-person pairs (smallest "
              << *std::min_element(d.different.begin(), d.different.end())
              << "); codes at the clipping ends: large " << clipping.large << ", small "
              << clipping.small << "\n";
    std::cout << face_calibration::rocRows(d);
  } catch (const std::exception& e) {
    std::cerr << "face_roc_calibrate: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
