// A caller's camera frame (NV21 / NV12, or BGRA8888) converted for display
// into a caller-supplied buffer, packed row after row. Failures are thrown
// (engine check errors keep their codes); the output may then be partial.
// Sizes outside 1 .. 65536 are refused (0x203b15db) before anything is
// computed from them.
#pragma once

namespace deze::facerec::raw_image {

// Blue, green, red, 255 per pixel, (width / s) x (height / s) with s = 2
// when `halve` is non-zero. Converts straight into `result_buffer`.
void convertYUV2ARGB(const void* data, int width, int height, int format, int with_crop, int crop_x,
                     int crop_y, int data_width, int data_height, int halve, void* result_buffer);
// Blue, green, red per pixel, sized as above and turned by `rotation`
// (1: 90 degrees clockwise, 2: counter-clockwise, 3: 180, other: none).
void convertYUV2RGB(const void* data, int width, int height, int format, int with_crop, int crop_x,
                    int crop_y, int data_width, int data_height, int halve, int rotation,
                    void* result_buffer);
// Red, green, blue per pixel (alpha dropped), turned by `rotation`. `data`
// is only read.
void convertBGRA88882RGB(const void* data, int width, int height, int rotation,
                         void* result_buffer);

}  // namespace deze::facerec::raw_image
