/*
 * Maps model codes to display names by a linear search of a fixed table. Any code not listed,
 * including the gaps such as 6 to 12, gives "Unknown".
 */
#include "aDefs.h"

namespace {
struct ModelName {
  uint32_t code;
  const char* name;
};

const ModelName kModels[] = {
    {4, "Kitrova"},        {5, "Larveshan"},  {13, "Mossulintor"}, {14, "Netrab"},
    {15, "Orchanevelds"},  {16, "Pimvolaker"}, {17, "Quirrelon"},   {18, "Rushanet"},
    {19, "Saffiron"},      {20, "Thislon"},    {21, "Umbranelio"},  {22, "Vellisk"},
    {23, "Wrenolys"},      {24, "Yarventa"},   {25, "Zephrinalotte"}, {26, "Brin"},
    {27, "Calveska"},
};
}  // namespace

const char* aDefs_GetModelName(uint32_t model) {
  for (const auto& m : kModels)
    if (m.code == model) return m.name;
  return "Unknown";
}
