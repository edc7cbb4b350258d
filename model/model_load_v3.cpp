#include "model/model_load_v3.hpp"

#include "model/model_load.hpp"
#include "model/tensor_table.hpp"

#include <iostream>

namespace korvelcore_v3 {

bool load_korvel_v3_model(const std::string &path, korvel_v3_model *model) {
    using namespace korvelcore;
    // One magic, and nothing to set up: the model has no flag and owns no object.
    return load_model_file("load_korvel_v3_model", path,
                           [model](uint32_t magic, std::vector<tensor_entry> &table) {
                               if (magic != korvel_magic_v3)
                                   return false;
                               std::cout << "Model magic is Korvel V3 PRX" << std::endl;
                               table = korvel_v3_tensor_table(*model);
                               return true;
                           });
}

} // namespace korvelcore_v3
