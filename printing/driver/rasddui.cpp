// The driver's settings module ("RASDDUI.DLL"): tells a program which device-mode paper source
// picks which station, from the model data.
#include <cstdint>

#include "printing/model_data.h"

extern "C" __attribute__((visibility("default"))) int VtDriverStationForSource(
    const char* modelData, int32_t source) {
  try {
    if (!modelData) return -1;
    const printing::ModelParse parsed = printing::parseModelData(modelData);
    if (!parsed.model) return -1;
    const printing::StationData* station = parsed.model->stationForSource(source);
    if (!station) return -1;
    return station->station == printing::Station::Slip ? 1 : 0;
  } catch (...) {
    return -1;
  }
}
