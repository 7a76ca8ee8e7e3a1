// libFuzzer target for the model file: any bytes must be read or refused
// cleanly, and a model that passes the checks must be written as a file that
// reads back to a model that passes them too and writes the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "model/Model.h"
#include "model/ModelFile.h"

namespace {

std::string saved(const Model& model) {
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    if (!out)
        std::abort();
    saveModel(&model, out);
    fclose(out);
    std::string result(text, size);
    free(text);
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string error;
    std::unique_ptr<Model> model(parseModel(reinterpret_cast<const char*>(data), size, error));
    if (!model) {
        if (error.empty())
            std::abort();
        return 0;
    }
    if (!modelProblem(*model).empty())
        return 0;

    const std::string first = saved(*model);
    std::unique_ptr<Model> again(parseModel(first.data(), first.size(), error));
    if (!again || !modelProblem(*again).empty() || saved(*again) != first)
        std::abort();
    return 0;
}
