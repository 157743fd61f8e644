// What the module costs per alert, side by side with the least the same work can cost.
#include "EventMessage.h"
#include "MadeHandler.h"
#include "NullServer.h"
#include "TOLM_AlertIndication.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <malloc.h>
#include <string>
#include <thread>
#include <vector>

// ---- Heap allocations, counted per thread (the whole process goes through these) ----
extern "C" void *__libc_malloc (size_t);
// glibc's own entry points do the work for the replacements below, which would call themselves if
// they used the public names.
extern "C" void *__libc_calloc (size_t, size_t);
extern "C" void *__libc_realloc (void *, size_t);
extern "C" void *__libc_memalign (size_t, size_t);
extern "C" void __libc_free (void *);

namespace
{
  // One counter per thread, so it needs no atomics and a measured thread sees its own allocations,
  // not those of others.
  thread_local unsigned long long allocations = 0;
}

extern "C" void *malloc (size_t n) { ++allocations; return __libc_malloc (n); }
extern "C" void *calloc (size_t n, size_t m) { ++allocations; return __libc_calloc (n, m); }
// A resize counts as one allocation, whether or not the block moves.
extern "C" void *realloc (void *p, size_t n) { ++allocations; return __libc_realloc (p, n); }
extern "C" void *memalign (size_t a, size_t n) { ++allocations; return __libc_memalign (a, n); }
extern "C" void *aligned_alloc (size_t a, size_t n) { ++allocations; return __libc_memalign (a, n); }
extern "C" int
posix_memalign (void **p, size_t a, size_t n)
{
  ++allocations;
  *p = __libc_memalign (a, n);
  // Failure is told by the nonzero result, with a null left in *p; the attempt has been counted by
  // then.
  return *p ? 0 : 12;
}
// Not counted: the counter holds requests made, not blocks still in use.
extern "C" void free (void *p) { __libc_free (p); }

namespace
{
  // World registers this object's address, so it lives at namespace scope for the whole run.
  NullFactory null_factory;

  // Four texts of text_size bytes each, the list holding exactly one; per_alert's byte count and
  // bare's use of front () rely on that.
  std::shared_ptr<ACE_Message_Block>
  alert (size_t text_size)
  {
    TOLM_AlertIndication *r = TOLM_AlertIndication::create ();
    r->shortValue = 65535;
    r->longValue = -1;
    r->firstText = ACE_CString (std::string (text_size, 'f').c_str ());
    r->secondText = ACE_CString (std::string (text_size, 's').c_str ());
    r->thirdText = ACE_CString (std::string (text_size, 't').c_str ());
    r->textList.push_back (ACE_CString (std::string (text_size, 'l').c_str ()));
    return makeEventMessage (r);
  }


  /// The server registered and one handler, for the whole run.
  struct World
  {
    World ()
    {
      CoInitializeEx (nullptr, COINIT_MULTITHREADED);
      // Ends the program on failure, since without the server both ways would measure a delivery
      // that never reaches it.
      if (CoRegisterClassObject (CLSID_AlertLog, &null_factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &this->cookie)
          != S_OK)
        {
          std::fprintf (stderr, "module_bench: registering the do-nothing server failed\n");
          std::exit (1);
        }
      CoUninitialize ();  // the stand-in keeps the registration; the measured threads start outside COM
      // The platform's one-time set-up (registry, code page) goes here, not into a measured call.
      const std::shared_ptr<ACE_Message_Block> warm = alert (1);
      this->handler->handle_event (warm);
    }
    DWORD cookie = 0;
    // Must stay declared before handler, whose initializer points into it; both are set before the
    // constructor body sends the warm-up alert.
    MadeHandler made;
    EventHandler *handler = &made.handler ();
  };

  World &
  world ()
  {
    // Built on the first call, which has to come after main sets the code page variable, because
    // the warm-up alert already converts text.
    static World w;
    return w;
  }

  BSTR
  convert (const char *text)
  {
    // With length -1 the count includes the ending NUL, while SysAllocStringLen adds room for one
    // by itself: 16 ASCII letters give n = 17 and a BSTR of 16 units, and the second call fills
    // all 17.
    const int n = MultiByteToWideChar (CP_THREAD_ACP, 0, text, -1, nullptr, 0);
    BSTR s = SysAllocStringLen (nullptr, static_cast<UINT> (n - 1));
    MultiByteToWideChar (CP_THREAD_ACP, 0, text, -1, s, n);
    return s;
  }

  /// The platform calls of one delivery, written out with nothing around them.
  __attribute__ ((noinline)) int
  bare (const TOLM_AlertIndication &a)
  {
    // Entered and left on each call, because the measured thread starts outside COM and a delivery
    // there has to pay for it.
    const HRESULT init = CoInitializeEx (nullptr, COINIT_MULTITHREADED);
    IUnknown *unknown = nullptr;
    CoCreateInstance (CLSID_AlertLog, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void **> (&unknown));
    IAlertLog *log = nullptr;
    unknown->QueryInterface (IID_IAlertLog, reinterpret_cast<void **> (&log));
    BSTR third = convert (a.thirdText.c_str ());
    BSTR list = convert (a.textList.front ().c_str ());
    BSTR second = convert (a.secondText.c_str ());
    BSTR first = convert (a.firstText.c_str ());
    log->LogAlert (a.shortValue, a.longValue, third, list, second, first);
    SysFreeString (third);
    SysFreeString (list);
    SysFreeString (second);
    SysFreeString (first);
    // Both interfaces are released before COM is left, as they must not be used after that.
    log->Release ();
    unknown->Release ();
    // S_FALSE, COM already entered on this thread, is a success too and needs its matching call; a
    // failed entry must not be undone.
    if (SUCCEEDED (init))
      CoUninitialize ();
    return 1;
  }

  // One body for both cases, so that they differ in the delivery alone and run on the same record.
  void
  per_alert (benchmark::State &state, bool module)
  {
    EventHandler *handler = world ().handler;
    const std::shared_ptr<ACE_Message_Block> message = alert (static_cast<size_t> (state.range (0)));
    // Points into the message's data block, so message has to outlive the loop.
    const TOLM_AlertIndication &record = *static_cast<TOLM_AlertIndication *> (message->data_block ());
    // Read after the set-up above, which keeps the building of the alert out of the count.
    const unsigned long long before = allocations;
    for (auto _ : state)
      benchmark::DoNotOptimize (module ? handler->handle_event (message) : bare (record));
    // kAvgIterations divides the total by the iterations, giving allocations for one alert.
    state.counters["allocs/alert"] =
      benchmark::Counter (static_cast<double> (allocations - before), benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed (state.iterations ());
    state.SetBytesProcessed (state.iterations () * 4 * state.range (0));
  }

  void Module (benchmark::State &state) { per_alert (state, true); }
  void Bare (benchmark::State &state) { per_alert (state, false); }

  // Each thread has its own message but all share the one handler, so whatever they contend for
  // lies in the delivery.
  void
  ModuleThreads (benchmark::State &state)
  {
    EventHandler *handler = world ().handler;
    const std::shared_ptr<ACE_Message_Block> message = alert (16);
    for (auto _ : state)
      benchmark::DoNotOptimize (handler->handle_event (message));
    state.SetItemsProcessed (state.iterations ());
  }
}

BENCHMARK (Bare)->Arg (16)->Arg (1024)->Arg (65536);
// The sizes become part of the names, such as "Module/1024", by which main looks up the results;
// change them in both places.
BENCHMARK (Module)->Arg (16)->Arg (1024)->Arg (65536);

namespace
{
  /// Prints as usual, and keeps what the ratios need.
  class Keeper : public benchmark::ConsoleReporter
  {
  public:
    void
    ReportRuns (const std::vector<Run> &runs) override
    {
      benchmark::ConsoleReporter::ReportRuns (runs);
      for (const Run &r : runs)
        {
          // Medians where there are repetitions.
          if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median")
            continue;
          // The run name lacks the aggregate's suffix, so a median is kept as "Module/16" just
          // like a single run. A later result of the same name replaces the earlier one.
          const std::string name = r.run_name.str ();
          this->time[name] = r.GetAdjustedCPUTime ();
          auto rate = r.counters.find ("items_per_second");
          // Matched by prefix, as the full name also carries the thread count, which serves as the
          // key here.
          if (rate != r.counters.end () && name.rfind ("ModuleThreads", 0) == 0)
            this->threads[r.threads] = rate->second.value;
          auto allocs = r.counters.find ("allocs/alert");
          if (allocs != r.counters.end ())
            this->allocs[name] = allocs->second.value;
        }
    }
    std::map<std::string, double> time, allocs;
    std::map<int, double> threads;  // alerts per second by host threads
  };
}

/// For instruction counts (bench/instructions.sh): @a calls deliveries each way.
static int
calls_only (long calls, size_t text_size)
{
  EventHandler *handler = world ().handler;
  const std::shared_ptr<ACE_Message_Block> message = alert (text_size);
  const TOLM_AlertIndication &record = *static_cast<TOLM_AlertIndication *> (message->data_block ());
  int sum = 0;
  for (long i = 0; i < calls; ++i)
    sum += handler->handle_event (message);
  for (long i = 0; i < calls; ++i)
    sum += bare (record);
  // Each delivery is expected to return 1 either way: 1000 calls must sum to 2000, or the exit
  // code is 1.
  return sum == 2 * calls ? 0 : 1;
}

int
main (int argc, char **argv)
{
  if (argc == 4 && std::string (argv[1]) == "--calls")
    {
      setenv ("COMSTANDIN_ACP", "65001", 1);
      return calls_only (std::atol (argv[2]), static_cast<size_t> (std::atol (argv[3])));
    }
  setenv ("COMSTANDIN_ACP", "65001", 1);  // the same conversions on every machine
  // Unless told otherwise: five rounds in random order, so that no case gets
  // the warm machine to itself; the ratios use the medians.
  std::vector<char *> args (argv, argv + argc);
  // Writable arrays, since argv holds char * and not const char *; they live in main as long as
  // args points to them.
  char repetitions[] = "--benchmark_repetitions=5";
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  char aggregates[] = "--benchmark_report_aggregates_only=true";
  bool chosen = false;
  // A repetitions option on the command line drops all three defaults together.
  for (int i = 1; i < argc; ++i)
    chosen = chosen || std::string (argv[i]).rfind ("--benchmark_repetitions", 0) == 0;
  if (!chosen)
    args.insert (args.begin () + 1, { repetitions, interleave, aggregates });
  // Taken again after the insertion, which changes the count and may move the vector's storage.
  argc = static_cast<int> (args.size ());
  argv = args.data ();
  benchmark::Initialize (&argc, argv);
  // 1, 2, 4, ... host threads, up to the core count.
  const int cores = static_cast<int> (std::max (1u, std::thread::hardware_concurrency ()));
  // On 6 cores this runs 1, 2, 4 and 6 threads. Real time makes the rate that of all threads
  // together, by the wall clock.
  benchmark::RegisterBenchmark ("ModuleThreads", ModuleThreads)->ThreadRange (1, cores)->UseRealTime ();
  if (benchmark::ReportUnrecognizedArguments (argc, argv))
    return 1;
  // Set up before the first benchmark, so a failed registration ends the program here.
  world ();
  Keeper keeper;
  benchmark::RunSpecifiedBenchmarks (&keeper);

  std::printf ("\nRatios, measured in this run:\n");
  for (const char *size : { "16", "1024", "65536" })
    {
      // A filter on the command line may leave out either case, and a ratio needs both. Bare's
      // allocations are those of the platform calls, so the difference is the module's share.
      const std::string m = std::string ("Module/") + size, b = std::string ("Bare/") + size;
      if (keeper.time.count (m) && keeper.time.count (b))
        std::printf ("  per alert, texts of %5s B: module / bare = %.3f   (module allocations of its own per alert: %.2f)\n",
                     size, keeper.time[m] / keeper.time[b], keeper.allocs[m] - keeper.allocs[b]);
    }
  // Cost in step with the text would give 64.0; a lower figure shows the part that does not depend
  // on its length.
  if (keeper.time.count ("Module/16") && keeper.time.count ("Module/1024") && keeper.time.count ("Module/65536"))
    std::printf ("  text growth: cost(1 KiB) / cost(16 B) = %.1f, cost(64 KiB) / cost(1 KiB) = %.1f (64x the text)\n",
                 keeper.time["Module/1024"] / keeper.time["Module/16"],
                 keeper.time["Module/65536"] / keeper.time["Module/1024"]);
  // The map is ordered by thread count, so begin () is the smallest one, normally 1. With 100000
  // alerts/s on 1 thread and 300000 on 4, the efficiency is 300000 / (4 * 100000) = 0.75.
  for (const auto &t : keeper.threads)
    std::printf ("  %2d host threads: %10.0f alerts/s, efficiency %.2f\n", t.first, t.second,
                 t.second / (t.first * keeper.threads.begin ()->second));
  return 0;
}
