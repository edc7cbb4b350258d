#ifndef KORVEL_MODEL_MODEL_LOAD_V3_HPP
#define KORVEL_MODEL_MODEL_LOAD_V3_HPP

#include "model/korvel_v3_model.hpp"

#include <string>

namespace korvelcore_v3 {

// Reads a third-generation model file into a freshly constructed model. Returns false after
// reporting the failure on the error stream.
bool load_korvel_v3_model(const std::string &path, korvel_v3_model *model);

} // namespace korvelcore_v3

#endif
