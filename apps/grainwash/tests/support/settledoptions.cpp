/*
 * Parses the arguments, reads them into parameters and options, then applies the preset to those
 * values; a failed parse leaves out untouched.
 */
#include "settledoptions.h"

#include "app/paramlist.h"

namespace grainwashtest {

bool settleOptions(const std::vector<const char*>& args, Settled& out) {
  QUtils::Table<const char*> table;
  table.setCount(int(args.size()));
  for (size_t i = 0; i < args.size(); ++i) table[int(i)] = args[i];
  ParamList list;
  if (list.parse(table) != 0) return false;
  readOptions(list, out.params, out.options);
  applyPreset(out.params, out.options);
  return true;
}

}  // namespace grainwashtest
