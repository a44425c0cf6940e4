#include "capturer/capturer.h"

#include "util/config_front.h"

namespace deze::facerec {

namespace {

kinds::Registry<Capturer::Maker>& capturerKinds() {
  static kinds::Registry<Capturer::Maker> registry(
      {"fld_capturer", "manual_capturer", "fda_tracker_capturer", "cascade_capturer"});
  return registry;
}

}  // namespace

std::unique_ptr<Capturer> Capturer::createCapturer(const char* ini_file, int overrides_count,
                                                   const char* const* override_names,
                                                   const double* override_values) {
  const ConfigFront front(
      ini_file, overrides_count, override_names, override_values, 0x9281c888,
      "error creating Capturer: got NULL instead of the path to the configuration file", 0x6b1ae8c5,
      "error creating Capturer: ");
  const std::string name = front.getString("capturer_impl_name");
  const auto maker = capturerKinds().dispatch(name, "Capturer", 0xe69124c7,
                                              "error creating Capturer: wrong capturer_impl_name");
  return kinds::checked((*maker)(front.args()), "Capturer");
}

kinds::Scoped Capturer::installKind(const std::string& name, Maker maker) {
  return capturerKinds().install(name, std::move(maker));
}

}  // namespace deze::facerec
