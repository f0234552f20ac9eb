// Fault injection over a coupler's whole life: every pool allocation and every request
// allocation of add, start, the creation and enumeration of the slot children, exchange,
// restart and removal is failed in turn. Each run must end
// with nothing of the driver left behind, and together the runs must reach every "Alloc
// failed" of the driver.
#include <map>
#include <set>

#include "platform/kernel/pool.h"
#include "tests/root/system_fixture.h"

namespace roottest {
namespace {

using namespace rvq8pcsc_root;

class FaultSweepTest : public SystemTest {
 protected:
  // A coupler's life, tolerant of any failure along the way. After the start it waits (in
  // virtual time) until the child jobs have made the slot children and the PnP manager has
  // asked them for their identifiers, texts and capabilities.
  void Life() {
    PDEVICE_OBJECT bus = Plug();
    if (bus == nullptr) return;
    if (NT_SUCCESS(Start(bus))) {
      EXPECT_TRUE(system().WaitUntilQuiet());
      Exchange(bus, Command(sim::ccid::kGetSlotStatus, 0));
      QueryStop(bus);
      Stop(bus);
      if (NT_SUCCESS(Start(bus))) Exchange(bus, Command(sim::ccid::kGetSlotStatus, 1));
    }
    Remove(bus);
  }

  // Runs Life with the n-th call of `site` failing, for every n a clean life makes; returns
  // the "<file> : <line>" of every "Alloc failed" written.
  std::set<std::string> Sweep(platform::FaultSite site) {
    machine().faults().CountCalls(true);
    std::uint64_t before = machine().faults().calls(site);
    Life();
    std::uint64_t calls = machine().faults().calls(site) - before;
    EXPECT_GT(calls, 0u);
    std::set<std::string> sites;
    for (std::uint64_t n = 1; n <= calls; ++n) {
      SCOPED_TRACE(std::string(platform::FaultSiteName(site)) + " call " + std::to_string(n));
      std::size_t mark = LogMark();
      machine().faults().FailNth(site, n);
      Life();
      machine().faults().Clear();
      // With its last device gone the PnP manager unloads the driver, and the unload's leak
      // checks find no pool block, request or device of it left. A device deleted and still
      // referenced for a moment keeps the image loaded until a later action: then nothing of
      // it may be left either.
      if (PDRIVER_OBJECT driver = rootDriver()) {
        EXPECT_EQ(machine().pool().OutstandingFor(driver).blocks, 0u);
        EXPECT_EQ(io().OutstandingRequests(driver), 0u);
        EXPECT_EQ(driver->DeviceObject, nullptr);
      }
      std::vector<std::string> texts = LogSince(mark);
      for (std::size_t i = 0; i + 1 < texts.size(); ++i) {
        if (texts[i] == "Alloc failed") sites.insert(texts[i + 1]);
      }
      if (machine().crashed()) break;
    }
    return sites;
  }
};

TEST_F(FaultSweepTest, EveryAllocationFailureIsSurvivedAndTraced) {
  Remove(PlugCoupler());  // the coupler stays; its first bus device goes at once
  std::set<std::string> sites = Sweep(platform::FaultSite::Pool);
  std::set<std::string> requests = Sweep(platform::FaultSite::Irp);
  sites.insert(requests.begin(), requests.end());
  // Every site, by module: the configuration's six, the listener's two, the synchronous
  // submission's one, the four of the Plug and Play handling that a life through the PnP
  // manager reaches (the child jobs' record and work, the child's identifier block and the
  // bus-relations answer), and the child's two (its answers' pool blocks, and the request
  // that asks the parent's stack for its capabilities).
  std::map<std::string, int> perModule;
  for (const std::string& site : sites) {
    std::string file = FileOfFileLine(site);
    ASSERT_FALSE(file.empty()) << site;
    ++perModule[file];
  }
  EXPECT_EQ(perModule,
            (std::map<std::string, int>{
                {"buspdo", 2}, {"ccid", 2}, {"pnp", 4}, {"usb", 1}, {"usbdesc", 6}}))
      << testing::PrintToString(sites);
}

}  // namespace
}  // namespace roottest
