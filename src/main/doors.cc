#include "doors.h"

namespace quorvel {

// Placeholder hosts in the reserved .example domain until the network's doors are known.
std::vector<std::string> default_doors() {
  return {"https://door1.ravelmesh.example", "https://door2.ravelmesh.example", "https://door3.ravelmesh.example"};
}

}  // namespace quorvel
