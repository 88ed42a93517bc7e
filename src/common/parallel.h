// Element-wise work cut over the CPUs this process may use.
#pragma once

#include <cstdint>
#include <functional>

namespace vexo {

// f(begin, end) over the chunks of [0, n), on as many of the CPUs this process may use as
// pieces of `grain` elements there are (the calling thread takes the first). For loops whose
// values do not depend on how the range is cut. The other chunks run on workers started once
// per process and asleep between calls; an exception from f reaches the caller once every
// chunk has ended.
void for_chunks(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& f);

}  // namespace vexo
