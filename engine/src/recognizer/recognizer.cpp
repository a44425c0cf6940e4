#include "recognizer/recognizer.h"

#include "util/config_front.h"
#include "vud/utils/rassert.h"

namespace deze::facerec {

namespace {

constexpr const char kMethodLink[] = "method_link";

kinds::Registry<Recognizer::Maker>& recognizerKinds() {
  // The link is no kind: a test cannot take its name.
  static kinds::Registry<Recognizer::Maker> registry({});
  return registry;
}

}  // namespace

std::unique_ptr<Recognizer> Recognizer::createRecognizer(const char* ini_file, int overrides_count,
                                                         const char* const* override_names,
                                                         const double* override_values,
                                                         const Flags& flags, int depth) {
  const ConfigFront front(ini_file, overrides_count, override_names, override_values, 0x6aa6b247,
                          "error creating Recognizer: got NULL instead of file path", 0x2e5d42a1,
                          "error creating Recognizer: ");
  const std::string name = front.getString("recognizer_impl_name");
  if (name == kMethodLink) {
    RASSERT_MSG(depth < 1, 0xccb6c76e, "Maximum configs recursion depth reached");
    const std::string& path = front.path();
    const std::string linked =
        path.substr(0, path.rfind('/') + 1) + front.getString("recognizer_config");
    return createRecognizer(linked.c_str(), overrides_count, override_names, override_values, flags,
                            depth + 1);
  }
  const auto maker = recognizerKinds().dispatch(
      name, "Recognizer", 0xd3924289, "error creating Recognizer: wrong recognizer_impl_name");
  return kinds::checked((*maker)(front.args(), flags, depth), "Recognizer");
}

kinds::Scoped Recognizer::installKind(const std::string& name, Maker maker) {
  if (name == kMethodLink) throw std::invalid_argument("kind name '" + name + "' is the engine's");
  return recognizerKinds().install(name, std::move(maker));
}

}  // namespace deze::facerec
