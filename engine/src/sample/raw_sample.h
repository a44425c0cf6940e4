// The engine's unit of one detected face: its working image (the frame, or a
// downscaled crop of it) with the offset and scale back to the frame, the
// rotated face rectangle, the main and iris key points, head angles and
// identifiers; and its byte record. Copies share the images.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core/types.hpp>

#include "api/api_object.h"
#include "deze/stl_wraps.h"
#include "keypoints/vud_key_points.h"

namespace cv {
class Mat;
}
namespace imaget {
class ImageT;
}
namespace vud::data::context::v2 {
class Context;
}

namespace deze::facerec {

// The interface the C interface hands out; every slot but the destructor,
// getFaceVisibilityScore (which never fails) and toContext (which throws)
// reports failure through its last argument.
class RawSampleImpl : public apiObject {
 public:
  enum SampleType : int32_t {
    SAMPLE_TYPE_FRONTAL = 0,
    SAMPLE_TYPE_LEFT_PROFILE = 1,
    SAMPLE_TYPE_RIGHT_PROFILE = 2,
  };
  // The geometries of a face cut.
  enum FaceCutType : int32_t {
    FACE_CUT_BASE = 0,          // the face rectangle enlarged, any sample type
    FACE_CUT_FULL_FRONTAL = 1,  // fitted to the key points, frontal samples
    FACE_CUT_TOKEN_FRONTAL = 2, // fixed eye positions, frontal samples
  };
  using PointsCallback = void (*)(void* user, const float* data, int count);

  ~RawSampleImpl() override = default;
  virtual void getRectangle(int& x, int& y, int& width, int& height,
                            apiException** out_exception) const = 0;
  virtual void getLandmarks(void* user, PointsCallback callback,
                            apiException** out_exception) const = 0;
  virtual void getIrisLandmarks(void* user, PointsCallback callback,
                                apiException** out_exception) const = 0;
  virtual void getLeftEye(float& x, float& y, apiException** out_exception) const = 0;
  virtual void getRightEye(float& x, float& y, apiException** out_exception) const = 0;
  virtual void getAngles(float& yaw, float& pitch, float& roll,
                         apiException** out_exception) const = 0;
  virtual int getID(apiException** out_exception) const = 0;
  virtual int getType(apiException** out_exception) const = 0;
  virtual float getScore(apiException** out_exception) const = 0;
  virtual float getFaceVisibilityScore(apiException** out_exception) const = 0;
  virtual void getFaceCutRectangle(int cut_type, float* corners,
                                   apiException** out_exception) const = 0;
  virtual void cutFaceImage(deze::stl_wraps::WrapOStream& binary_stream, int& width, int& height,
                            int format, int color_model, int cut_type,
                            apiException** out_exception) const = 0;
  virtual void save(deze::stl_wraps::WrapOStream& binary_stream, int format,
                    bool save_without_image, double space_translation_x,
                    double space_translation_y, double space_scale,
                    apiException** out_exception) const = 0;
  virtual int getFrameID(apiException** out_exception) const = 0;
  virtual bool hasOriginalImage(apiException** out_exception) const = 0;
  virtual void getOriginalImage(int& rows, int& cols, int& format, const void*& data,
                                apiException** out_exception) const = 0;
  virtual void cutFaceImage2(const void* data, int image_width, int image_height, int format,
                             bool with_crop, int offset_x, int offset_y, int data_width,
                             int data_height, deze::stl_wraps::WrapOStream& binary_stream,
                             int image_format, int cut_type,
                             apiException** out_exception) const = 0;
  virtual RawSampleImpl* downscaleToPreferredSize(apiException** out_exception) const = 0;
  virtual void toContext(vud::data::context::v2::Context& target,
                         apiException** out_exception) const = 0;
};

class RawSample : public RawSampleImpl {
 public:
  struct Angles {
    double yaw = 0;
    double pitch = 0;
    double roll = 0;
  };
  using ImagePtr = std::shared_ptr<imaget::ImageT>;

  // Start and end label of each record version; the writer writes the last.
  static constexpr uint32_t begin_save_labels[4] = {0xB07242E8, 0x407E9D71, 0xBE0AEF55,
                                                    0x4958490D};
  static constexpr uint32_t end_save_labels[4] = {0x929BF916, 0x9E58C767, 0x2A8D3904,
                                                  0x31F3F251};
  static constexpr const char* extensions[4] = {".jpg", ".png", ".tif", ".bmp"};
  // An encoded image larger than this (far above any encoded frame) is
  // refused before anything is allocated.
  static constexpr uint32_t max_image_size = 67108864;
  // What a record may hold. A face partly outside its picture is common;
  // a rectangle or key point several pictures away is a broken record, as
  // are scales and offsets whose positions on the original image would not
  // fit an int with room for a sum.
  static constexpr double max_reach_in_diagonals = 4;
  static constexpr double min_image_scale = 1.0 / 1024;
  static constexpr double max_image_scale = 1024;
  static constexpr double max_original_position = 536870912;  // 2^29
  // A face cut's sides: at most this many pixels, and at most this many
  // diagonals of the picture it is cut from (a face's cut spans a few).
  static constexpr int max_cut_side = 16384;
  static constexpr double max_cut_in_diagonals = 8;

  // The crop and scale that bring a face down to the preferred size: the
  // face (eye distance, or 0.4 of the rectangle's width for a profile) at
  // most 110 pixels, with a margin of 2.5 face sizes on every side. Crop in
  // pixels of the image it was computed on; all zero when too small.
  struct Params4downscaleToPreferredSize {
    static constexpr double preferred_face_size = 110;
    static constexpr double margin_in_faces = 2.5;
    static constexpr double profile_face_share = 0.4;
    // A crop must span more than this many pixels between its first and
    // last column, and between its first and last row.
    static constexpr int min_span = 9;

    // The iris key points are taken but do not enter the rule.
    Params4downscaleToPreferredSize(const ImagePtr& source_image,
                                    const vud::fitter::VudKeyPoints& keypoints,
                                    const vud::fitter::VudKeyPoints& iris_keypoints,
                                    const cv::RotatedRect& rrect, int type);

    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    double scale = 1;
    bool fail_low_size = false;
  };

  // Every sample is in the process's live-sample registry from the end of
  // its construction to the start of its destruction, under the address of
  // its handle (RawSampleImpl).
  RawSample();
  RawSample(const RawSample& other);
  RawSample& operator=(const RawSample&) = default;
  ~RawSample() override;

  // Copies the live sample whose handle is at `address` into `target`, with
  // the lookup and the copy under the registry's lock, so that the sample
  // cannot go in between; false, with `target` unchanged, when no sample of
  // this process lives there. For addresses from outside the program.
  static bool copyLive(std::uintptr_t address, RawSample& target);

  // A sample of one detection over the whole frame, which it keeps as a
  // clone (the caller's buffer may be reused). A detection whose crop by
  // the preferred-size rule would be too small is no error: `rejected` is
  // set and the sample is empty. Throws on a malformed detection.
  static RawSample makeRawSample(const ImagePtr& source_image,
                                 const vud::fitter::VudKeyPoints& keypoints,
                                 const cv::RotatedRect& rrect, int id, int type,
                                 const Angles& angles, bool& rejected, float score,
                                 const vud::fitter::VudKeyPoints& iris_keypoints,
                                 float face_visibility_score);
  // A lighter copy whose working image is the face's crop, scaled down to
  // the preferred size; a sample that was downscaled before comes back as
  // it is. The result never carries the original image. Throws.
  RawSample downscaleToPreferredSize() const;

  // A cut's geometry: `m` maps a pixel of the cut to its place in the
  // working image (destination to source), `size` is the cut's. The three
  // geometries leave odd sides; prepareFaceCut dispatches on a cut type and
  // makes both sides even. Throw for a sample the geometry cannot take.
  void prepareBaseFaceCut(cv::Matx<float, 2, 3>& m, cv::Size& size) const;
  void prepareTokenFaceCut(cv::Matx<float, 2, 3>& m, cv::Size& size) const;
  void prepareFullFaceCut(cv::Matx<float, 2, 3>& m, cv::Size& size) const;
  void prepareFaceCut(int cut_type, cv::Matx<float, 2, 3>& m, cv::Size& size) const;

  // Throws "wrong sample" (0x6001ae69) for another implementation.
  static const RawSample& cast(const RawSampleImpl& sample);

  cv::RotatedRect getRRect() const { return _rrect; }
  cv::RotatedRect getRRectOnOriginal() const;
  Angles getAngles() const { return _angles; }
  int getID() const { return _id; }
  SampleType getType() const { return _type; }
  int getFrameID() const { return _frame_id; }
  void setFrameID(int frame_id) { _frame_id = frame_id; }
  // Both require a non-empty main set with both eyes.
  const vud::fitter::VudKeyPoints& getKeypoints() const;
  vud::fitter::VudKeyPoints getKeypointsOnOriginal() const;
  const vud::fitter::VudKeyPoints& getIrisKeypoints() const { return _iris_keypoints; }
  vud::fitter::VudKeyPoints getIrisKeypointsOnOriginal() const;
  ImagePtr getImage() const;
  // False for the empty sample of a face that was not found.
  bool hasImage() const { return _image != nullptr; }
  // Keeps a clone: the caller's frame may be reused.
  void setOriginalImage(const ImagePtr& image);
  // The columns and rows of the picture the sample's coordinates are on:
  // the original image's, else those of the frame the sample was made
  // from. None for a sample loaded with its own image, whose record does
  // not say whether that image is the whole picture or a crop of it.
  std::optional<std::pair<int64_t, int64_t>> getOriginalSize() const;

  // Encodes an 8-bit one- or three-channel image as format 0 .jpg, 1 .png,
  // 2 .tif or 3 .bmp.
  static void encodeImage(const cv::Mat& image, int format, std::vector<uint8_t>& out);
  // Reads one record; without image_in the record must carry its image,
  // with it the record must not. Throws.
  static RawSample load(deze::stl_wraps::WrapIStream& binary_stream, const ImagePtr& image_in,
                        double space_translation_x, double space_translation_y,
                        double space_scale);
  // The whole record, built in memory; save writes it with one write.
  std::vector<char> record(int format, bool save_without_image, double space_translation_x,
                           double space_translation_y, double space_scale) const;

  void getRectangle(int& x, int& y, int& width, int& height,
                    apiException** out_exception) const override;
  void getLandmarks(void* user, PointsCallback callback,
                    apiException** out_exception) const override;
  void getIrisLandmarks(void* user, PointsCallback callback,
                        apiException** out_exception) const override;
  void getLeftEye(float& x, float& y, apiException** out_exception) const override;
  void getRightEye(float& x, float& y, apiException** out_exception) const override;
  void getAngles(float& yaw, float& pitch, float& roll,
                 apiException** out_exception) const override;
  int getID(apiException** out_exception) const override;
  int getType(apiException** out_exception) const override;
  float getScore(apiException** out_exception) const override;
  float getFaceVisibilityScore(apiException** out_exception) const override;
  void getFaceCutRectangle(int cut_type, float* corners,
                           apiException** out_exception) const override;
  void cutFaceImage(deze::stl_wraps::WrapOStream& binary_stream, int& width, int& height,
                    int format, int color_model, int cut_type,
                    apiException** out_exception) const override;
  void save(deze::stl_wraps::WrapOStream& binary_stream, int format, bool save_without_image,
            double space_translation_x, double space_translation_y, double space_scale,
            apiException** out_exception) const override;
  int getFrameID(apiException** out_exception) const override;
  bool hasOriginalImage(apiException** out_exception) const override;
  void getOriginalImage(int& rows, int& cols, int& format, const void*& data,
                        apiException** out_exception) const override;
  void cutFaceImage2(const void* data, int image_width, int image_height, int format,
                     bool with_crop, int offset_x, int offset_y, int data_width, int data_height,
                     deze::stl_wraps::WrapOStream& binary_stream, int image_format, int cut_type,
                     apiException** out_exception) const override;
  // A new heap sample owned by the caller, or null with the failure in
  // *out_exception.
  RawSampleImpl* downscaleToPreferredSize(apiException** out_exception) const override;
  void toContext(vud::data::context::v2::Context& target,
                 apiException** out_exception) const override;

 private:
  friend struct RawSampleTestAccess;

  vud::fitter::VudKeyPoints mapToOriginal(const vud::fitter::VudKeyPoints& set) const;

  int32_t _id = 0;
  SampleType _type = SAMPLE_TYPE_FRONTAL;
  Angles _angles;
  float _score = 0;
  ImagePtr _image;
  cv::Point _image_offset{0, 0};
  double _image_scale = 1;
  vud::fitter::VudKeyPoints _keypoints;
  vud::fitter::VudKeyPoints _iris_keypoints;
  float _face_visibility_score = -1;
  cv::RotatedRect _rrect{cv::Point2f(0, 0), cv::Size2f(0, 0), 0};
  int32_t _frame_id = 0;
  ImagePtr _original_image;
  std::optional<std::pair<int64_t, int64_t>> _original_size;
};

namespace detail {

// `value` as an int; throws rassert::Error 0x36e1f9a4 naming `what` when it is
// not finite or beyond ±2^30, so that a sum of two results still fits.
int checkedInt(double value, const char* what);

}  // namespace detail

// The names of the FDA set's 21 points by position, as the Context form
// writes them; built once, on the first call, for the whole process.
const std::array<std::string, 21>& fdaStringMapping();

// The bodies of the engine service's three sample loaders: each returns a
// new heap sample owned by the caller, or null with the failure in
// *out_exception.
RawSample* loadRawSample(deze::stl_wraps::WrapIStream& binary_stream,
                         apiException** out_exception);
RawSample* loadRawSampleWithoutImage(deze::stl_wraps::WrapIStream& binary_stream, const void* data,
                                     int image_width, int image_height, int format,
                                     bool with_crop, int offset_x, int offset_y, int data_width,
                                     int data_height, double space_translation_x,
                                     double space_translation_y, double space_scale,
                                     apiException** out_exception);
RawSample* loadRawSampleWithoutImage(deze::stl_wraps::WrapIStream& binary_stream,
                                     const unsigned char* data, int data_size,
                                     double space_translation_x, double space_translation_y,
                                     double space_scale, apiException** out_exception);

}  // namespace deze::facerec
