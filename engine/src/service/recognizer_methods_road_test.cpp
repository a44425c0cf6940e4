// The recognition methods through the client wrapper: the committed test
// configurations (conf/facerec/recognizer_<name>.xml and its _matching
// twin) over the reference part set of the test engine root, the factory's
// refusals, truncated template records, and an eye-aligned template of the
// astronaut photograph. The part set's networks are generated (no public
// eye-aligned network exists): the photograph checks the road and the
// record, not recognition quality.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "astronaut_sample.h"
#include "deze/service.h"
#include "raw_source.h"
#include "recognizer/method_catalogue.h"
#include "recognizer_parts_test.h"
#include "vud/modules/model_keys.h"
#include "vud/testing/temp_dir.h"

namespace deze::facerec::recognizer_methods_road_test {
namespace {

// Tests compare this as a prefix, so anything what() adds after the error code does not matter.
const std::string kWrongName =
    "Error 'error creating Recognizer: wrong recognizer_impl_name', error code: 0xd3924289.";

// A call that throws nothing gives code 0, which equals none of the codes expected here, so the
// failed check reports "nothing thrown". An exception of another type is not caught and ends the
// test.
std::pair<uint32_t, std::string> errorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const deze::Error& e) {
    return {e.code, e.what()};
  }
  return {0, "nothing thrown"};
}

// sdk_ comes from the base fixture and is joined to relative names without a separator, so it must
// end in one.
class RecognizerMethodsRoad : public engine_testing::RecognizerPartsTest {
 protected:
  // The library path stays fixed while the configuration directory varies, which lets a test put
  // its own files in a temporary directory.
  light_shared_ptr<deze::RorurudAreravo> service(const std::string& conf) const {
    return deze::RorurudAreravo::createService(sdk_ + "lib/vardorec.so", conf);
  }
  light_shared_ptr<deze::RorurudAreravo> service() const { return service(sdk_ + "conf/facerec"); }
};

TEST_F(RecognizerMethodsRoad, EveryConfigurationNameMakesItsMethod) {
  const auto s = service();
  // Driven by the catalogue itself, so a new name without both of its XML files fails here.
  for (const cnnrimpl::ConfigurationEntry& entry : cnnrimpl::configurationNames()) {
    const std::string name = entry.name;
    SCOPED_TRACE(name);
    // The expected name comes from the method's row, because the two spellings differ:
    // configuration name method8v6 belongs to Method_8.6.
    const char* method_name = cnnrimpl::methodRow(entry.method).name;
    const auto matching = s->createRecognizer(deze::Config("recognizer_" + name + "_matching.xml"),
                                              false, true, false);
    EXPECT_EQ(matching->getMethodName(), method_name);
    const auto extracting =
        s->createRecognizer(deze::Config("recognizer_" + name + ".xml"), true, true, false);
    EXPECT_EQ(extracting->getMethodName(), method_name);
  }
}

TEST_F(RecognizerMethodsRoad, NamesOutsideTheTableAreRefused) {
  vud::testing::TempDir conf;
  const auto s = service(conf.path());
  // The last two entries are a changed capital and a method's own spelling, so the lookup has to
  // be exact and accept configuration names only.
  for (const char* name : {"method6v2", "method6.5", "method11v30", "method11v100", "method12v300",
                           "Method9v1000", "Method_9.1000"}) {
    SCOPED_TRACE(name);
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before createRecognizer reads it. Each pass truncates the previous file.
    std::ofstream(conf.file("wrong.xml"))
        << "<?xml version=\"1.0\"?>\n<opencv_storage>\n<recognizer_impl_name>" << name
        << "</recognizer_impl_name>\n<roc>0 0 0.5 1 100 1 1 0</roc>\n</opencv_storage>\n";
    const auto [code, text] =
        errorOf([&] { s->createRecognizer(deze::Config("wrong.xml"), false, true, false); });
    EXPECT_EQ(code, 0xd3924289u);
    EXPECT_EQ(text.substr(0, kWrongName.size()), kWrongName);
  }
}

TEST_F(RecognizerMethodsRoad, AMethodRefusedUnderAWrongKeyIsMadeOnceTheRightKeyIsSet) {
  namespace keys = vud::modules::model_keys;
  const auto s = service();
  // Returns a copy, since entry 17 is overwritten below while its first bytes are still needed for
  // the comparison and for setting it back. If neither block were found, both copies would be
  // equal and the ASSERT_NE would stop the test.
  const auto block = [](int part) {
    const unsigned char* bytes = keys::findBlock("recognizer_part[" + std::to_string(part) + "]");
    keys::Block copy{};
    if (bytes != nullptr) std::copy(bytes, bytes + keys::kBlockSize, copy.begin());
    return copy;
  };
  // Key block 17 serves the last network of Method_8.6, block 16 its front.
  const keys::Block right = block(17);
  const keys::Block other = block(16);
  ASSERT_NE(right, other);
  const auto make = [&] {
    return s->createRecognizer(deze::Config("recognizer_method8v6.xml"), true, true, false);
  };

  // Only EXPECT checks stand between here and the call that puts the right key back; a failing
  // ASSERT would return with the wrong key still set.
  keys::setBlock("recognizer_part[17]", other);
  const auto [code, text] = errorOf([&] { make(); });
  EXPECT_EQ(code, 0x35a83347u) << text;
  EXPECT_NE(text.find("does not read with the model key given for it"), std::string::npos)
      << text;
  // Neither key appears, as bytes or as hexadecimal digits.
  for (const keys::Block* key : {&right, &other}) {
    const std::string bytes(key->begin(), key->begin() + 8);
    // Eight bytes give 16 digits and a terminator. Each snprintf writes two digits and a zero that
    // the next one overwrites; the last, at i = 7, fills places 14 to 16.
    char hex[17];
    for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", (*key)[i]);
    EXPECT_EQ(text.find(bytes), std::string::npos);
    EXPECT_EQ(text.find(hex), std::string::npos);
  }

  // The service is the one that has just refused, so a failed creation must not be remembered.
  keys::setBlock("recognizer_part[17]", right);
  const auto made = make();
  EXPECT_EQ(made->getMethodName(), cnnrimpl::methodRow(cnnrimpl::MethodId::METHOD8v6).name);
}

using engine_testing::RawSource;

TEST_F(RecognizerMethodsRoad, ACutRecordNeverMakesATemplate) {
  const auto s = service();
  const auto recognizer =
      s->createRecognizer(deze::Config("recognizer_method9v1000_matching.xml"), false, true, false);
  // The record is 4 + 272 + 4 = 280 bytes: opening label, body, closing label.
  std::string whole("\x13\x0a\xaf\xb1", 4);
  // The cast keeps the low eight bits, so i = 7 gives 259 - 256 = 3. As 37 is odd, the pattern
  // repeats only after 256 bytes, and a shifted body would not compare equal.
  for (int i = 0; i < 272; ++i) whole += static_cast<char>(i * 37);
  whole += std::string("\x9f\x46\x3a\xd8", 4);

  // Through the wrapper's std::istream form and through a caller's C
  // function at the entry.
  const auto through = [&](bool raw, const std::string& bytes) {
    if (!raw) {
      std::istringstream in(bytes);
      return recognizer->loadTemplate(in);
    }
    RawSource source{bytes};
    void* exception = nullptr;
    void* made = recognizer->dll_handle->Recognizer_loadTemplate(recognizer->impl, &source,
                                                                 &RawSource::read, &exception);
    // Must come before the pointer is wrapped: on failure this throws, and no Template is made
    // from the result.
    deze::checkException(exception, *recognizer->dll_handle);
    return light_shared_ptr<deze::Template>::make(recognizer->dll_handle, made);
  };
  const auto saved = [](const deze::Template& t) {
    std::ostringstream out;
    t.save(out);
    return out.str();
  };
  for (bool raw : {false, true}) {
    // Cuts 0 and 3 fall inside the opening label and 4 just after it; 100 and 259 fall in the
    // body, 276 = 4 + 272 just before the closing label, and 279 one byte short of the end.
    for (std::size_t cut : {0, 3, 4, 100, 259, 276, 279}) {
      SCOPED_TRACE(std::string(raw ? "C function" : "std::istream") + ", cut after " +
                   std::to_string(cut));
      // The whole record loads first, so the refusal that follows can only come from the cut.
      ASSERT_EQ(saved(*through(raw, whole)), whole);
      EXPECT_EQ(errorOf([&] { through(raw, whole.substr(0, cut)); }).first,
                cut < 4 ? 0x6b4b4115u : 0x3e16469bu);
      EXPECT_EQ(saved(*through(raw, whole)), whole) << "the recogniser loads on";
    }
  }
}

TEST_F(RecognizerMethodsRoad, AnEyeAlignedTemplateIsSavedAndLoadedBack) {
  const auto s = service();
  const cv::Mat picture = engine_testing::astronautPicture();
  ASSERT_FALSE(picture.empty());
  const auto capturer = s->createCapturer(deze::Config("manual_capturer_eyes.xml"));
  void* exception = nullptr;
  // No row stride is passed, so the picture's rows must lie back to back in memory. The four
  // numbers are the two eye points in pixels, x before y.
  void* raw = capturer->dll_handle->Capturer_manualCapture_raw_image_eyes_points(
      capturer->impl, picture.data, picture.cols, picture.rows, deze::IRawImage::FORMAT_BGR, 203,
      101, 246, 103, &exception);
  deze::checkException(exception, *capturer->dll_handle);
  const auto sample = light_shared_ptr<deze::RawSample>::make(capturer->dll_handle, raw);

  // One recogniser only extracts and the other below only matches, so the record has to carry all
  // that passes between them.
  const auto extracting =
      s->createRecognizer(deze::Config("recognizer_method6v6.xml"), true, false, false);
  std::ostringstream saved;
  extracting->processing(*sample)->save(saved);
  const std::string record = saved.str();
  // 512 + 16 leaves 8 bytes for the labels.
  ASSERT_EQ(record.size(), 536u) << "labels, 512 bytes of large codes, 16 of small";
  uint32_t begin = 0;
  // The label is compared as a host-order integer; memcpy avoids reading it through a misaligned
  // pointer.
  std::memcpy(&begin, record.data(), 4);
  EXPECT_EQ(begin, cnnrimpl::methodRow(cnnrimpl::MethodId::METHOD6v6).begin_label);

  const auto matching =
      s->createRecognizer(deze::Config("recognizer_method6v6_matching.xml"), false, true, false);
  std::istringstream in(record);
  std::ostringstream again;
  matching->loadTemplate(in)->save(again);
  EXPECT_EQ(again.str(), record);

  const std::string refused =
      "Error 'Processing is not enabled on this recognizer object (Method_6.6): create it with "
      "the processing option', error code: 0x6e0b5a11.";
  // The matching recogniser has just loaded a template, yet must still refuse to extract one.
  const auto [code, text] = errorOf([&] { matching->processing(*sample); });
  EXPECT_EQ(code, 0x6e0b5a11u);
  EXPECT_EQ(text.substr(0, refused.size()), refused);
}

}  // namespace
}  // namespace deze::facerec::recognizer_methods_road_test
