/*
 * Looks products up in the model table without regard to case, and proves at compile time that the
 * product name is a row, so productModel's dereference of findModel never meets nullptr.
 */
#include "model_table.h"

#include <cctype>

namespace setup {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Bytes go through unsigned char because tolower of a negative char is undefined.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

const ModelRow* findModel(std::string_view product) {
  for (const auto& row : kModelTable) {
    if (equalsIgnoringCase(row.name, product)) return &row;
  }
  return nullptr;
}

namespace {
constexpr bool productHasRow() {
  for (const auto& row : kModelTable) {
    if (row.name == kProductName) return true;
  }
  return false;
}
static_assert(productHasRow(), "the product name must be a row of the model table");
}  // namespace

const ModelRow& productModel() { return *findModel(kProductName); }

}  // namespace setup
