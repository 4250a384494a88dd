// main of the GUI tests: one QApplication on Qt's offscreen platform for the whole program.
#include <QApplication>

#include <gtest/gtest.h>

#ifdef APPKIT_TSAN_SUPPRESSIONS
// Read by ThreadSanitizer before TSAN_OPTIONS, whose flags add to these.
extern "C" const char* __tsan_default_options() {
  return "halt_on_error=1 second_deadlock_stack=1 suppressions=" APPKIT_TSAN_SUPPRESSIONS;
}
#endif

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
