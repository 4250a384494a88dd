// The product this setup installs, the models it knows, and the fixed values of an install.
#pragma once
#include <array>
#include <string>
#include <string_view>

namespace setup {

// The product name is the one place where the model is chosen (string 102 of the resources
// says the same; a check keeps the two equal).
inline constexpr std::string_view kProductName = "Veltrane K310";

struct ModelRow {
  std::string_view name;
  std::string_view dataFile;
  // The dependent files, in order (the data file first, then the RASDD files).
  std::array<std::string_view, 4> dependentFiles;
};

inline constexpr std::array<ModelRow, 4> kModelTable = {{
    {"Veltrane K120", "K120.DLL", {"K120.DLL", "RASDD.DLL", "RASDDUI.DLL", "RASDDUI.HLP"}},
    {"Veltrane K230", "K230.DLL", {"K230.DLL", "RASDD.DLL", "RASDDUI.DLL", "RASDDUI.HLP"}},
    {"Veltrane K310", "K310.DLL", {"K310.DLL", "RASDD.DLL", "RASDDUI.DLL", "RASDDUI.HLP"}},
    {"Veltrane K180", "K180.DLL", {"K180.DLL", "RASDD.DLL", "RASDDUI.DLL", "RASDDUI.HLP"}},
}};

// The first row whose name equals `product` without regard to case; nullptr when none does.
const ModelRow* findModel(std::string_view product);
// The row of the product name; the product name is fixed at build time to a row of the table.
const ModelRow& productModel();

bool equalsIgnoringCase(std::string_view a, std::string_view b);

namespace install_set {
inline constexpr std::string_view kEnvironment = "Windows NT x86";
inline constexpr unsigned kDriverVersion = 2;
inline constexpr std::string_view kDriverFile = "RASDD.DLL";
inline constexpr std::string_view kConfigFile = "RASDDUI.DLL";
inline constexpr std::string_view kHelpFile = "RASDDUI.HLP";
inline constexpr std::string_view kMonitorName = "MVL Language Monitor";
inline constexpr std::string_view kMonitorDll = "MVLMON.DLL";
inline constexpr std::string_view kPrintProcessor = "winprint";
inline constexpr std::string_view kDatatype = "RAW";
inline constexpr unsigned kAttributesQueued = 1;
inline constexpr unsigned kPriority = 1;
inline constexpr std::string_view kSpoolerService = "Spooler";
// What a user may type into the printer name and the port (the dialogs' limits).
inline constexpr std::size_t kNameLimit = 32;
}  // namespace install_set

}  // namespace setup
