// Pictures in a chat request, as the engine takes them from an "image_url" part: a base64 data URI
// whose bytes must be an image format the engine can decode. Portable, so tests can check URIs alone.
#pragma once

#include <string>
#include <string_view>

namespace fake_engine {

struct Picture {
    std::string subtype;  // of the data URI's MIME type, lower case: "png", "jpeg", ...
    std::string bytes;    // decoded
};

// Standard alphabet, padded to a multiple of four, no other bytes (line breaks included), and the
// bits after the last byte zero: the one spelling an encoder gives. False for anything else.
bool base64_decode(std::string_view text, std::string* bytes);

// True when `bytes` start like a PNG, JPEG, BMP or GIF file.
bool has_image_signature(std::string_view bytes);

// "data:image/SUBTYPE[;PARAMETER...];base64,DATA" with DATA a picture; false for anything else.
bool picture_from_data_uri(std::string_view uri, Picture* picture);

}  // namespace fake_engine
