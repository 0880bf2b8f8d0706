// ctest-labels: threads
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "../../tests/imagetestsupport.h"
#include "qutils/image/defaultimagewriter.h"
#include "qutils/image/fpimage.h"
#include "qutils/parallelfor.h"
#include "qutils/stringhashtable.h"
#include "qutils/threadmanager.h"

using namespace QUtils;

namespace {

// Each worker configures its own writer with the same values and saves its own image.
class ConfigureAndSave : public MultiThreadedFor {
 public:
  explicit ConfigureAndSave(const imagetest::TempDir& dir) : dir_(dir) {}

  // Runs on a worker thread, so problems are added to an atomic counter and judged by the test
  // afterwards. One index can add up to three: one for the settings and one for each save.
  int processIndex(int index, std::atomic<int>*, int, int) override {
    ImageWriterInterface* writer = NewImageWriter();
    PluginBase* carrier = writer->getPlugin();
    static_cast<JpegSettingsInterface*>(carrier->getInterface(JpegSettingsInterface::ID))->setQuality(70);
    static_cast<PngSettingsInterface*>(carrier->getInterface(PngSettingsInterface::ID))->setCompressionLevel(6);
    auto* exr = static_cast<ExrSettingsInterface*>(carrier->getInterface(ExrSettingsInterface::ID));
    exr->setExtraAttributes(CharString("owner=batch"));
    auto* raw = static_cast<RawImageSettingsInterface*>(carrier->getInterface(RawImageSettingsInterface::ID));
    raw->setSceneInfo(SceneInfo(index, "worker"));
    raw->setPixelAspect(1.0f);
    auto* info = static_cast<QuilonInfoInterface*>(carrier->getInterface(QuilonInfoInterface::ID));
    StringHashTable table;
    table.set("worker", CharString(std::to_string(index).c_str()));
    info->setRenderInfo(table);
    StringHashTable back;
    info->getRenderInfo(back);
    // This asks only whether values are present, not whether the worker entry equals this index,
    // so the result does not depend on which worker wrote last.
    if (!(back.find("worker") != back.end()) || !raw->getSceneInfo()->text || exr->getExtraAttributes().empty())
      failures.fetch_add(1);

    FPImage image;
    image.resize(16, 8);
    // The remainder keeps the column inside the 16-pixel width: index 20 sets column 4.
    image.setPixel(index % 16, 0, 1.0f, 0.0f, 0.0f, 1.0f);
    // The index in the name keeps two workers from writing the same file.
    std::string name = dir_.file("w" + std::to_string(index) + ".jpg");
    if (writer->write(name.c_str(), -1, &image, 0x2, 0).isError()) failures.fetch_add(1);
    name = dir_.file("w" + std::to_string(index) + ".png");
    if (writer->write(name.c_str(), -1, &image, 0, 0).isError()) failures.fetch_add(1);
    DeleteImageWriter(writer);
    return 0;
  }

  std::atomic<int> failures{0};

 private:
  // Held by reference, so the directory has to outlive the job.
  const imagetest::TempDir& dir_;
};

}  // namespace

TEST(ImageWriterThreads, EightWorkersConfigureAndSave) {
  imagetest::TempDir dir;
  ThreadManager* manager = newThreadManager();
  ASSERT_NE(manager, nullptr);
  ConfigureAndSave job(dir);
  EXPECT_EQ(job.run(manager, 32, 8, nullptr, 0), 0);
  deleteThreadManager(manager);
  EXPECT_EQ(job.failures.load(), 0);
  for (int i = 0; i < 32; ++i) {
    EXPECT_TRUE(std::filesystem::exists(dir.file("w" + std::to_string(i) + ".jpg"))) << i;
    EXPECT_TRUE(std::filesystem::exists(dir.file("w" + std::to_string(i) + ".png"))) << i;
    // The job names only the .jpg and the .png, so this third file has to come from the writer
    // itself.
    EXPECT_TRUE(std::filesystem::exists(dir.file("w" + std::to_string(i) + ".alpha.png"))) << i;
  }
  // The settings are shared by the whole process; resetting them lets later tests start from the
  // defaults.
  ImageWriterSettings::reset();
}
