#include "main/base/curl.h"

#include <curl/curl.h>

namespace quorvel {

bool init_curl() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

}  // namespace quorvel
