// The conversation script (src/main/page/talk.js), embedded at build time.
#pragma once
#include <cstddef>
namespace quorvel { extern const unsigned char kTalkJs[]; extern const std::size_t kTalkJsSize; }
