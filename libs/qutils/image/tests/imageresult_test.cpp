/*
 * Checks that image errors carry their code with or without a text, that success is code 0, and
 * that copies share one record.
 */
#include "qutils/image/imageresult.h"

#include <gtest/gtest.h>

#include "qutils/imagestatus.h"

TEST(ImageResult, CodesAndSharing) {
  QUtils::ErrorChain noText = QUtils::makeImageErrorNoText(7);
  EXPECT_EQ(QUtils::imageErrorCode(noText), 7);
  ASSERT_NE(noText.getRecord(), nullptr);
  EXPECT_STREQ(noText.getRecord()->message, "");
  EXPECT_EQ(noText.getRecord()->functionName, nullptr);
  EXPECT_EQ(noText.getRecord()->next, nullptr);

  EXPECT_EQ(QUtils::imageErrorCode(QUtils::imageSuccess()), 0);
  EXPECT_FALSE(QUtils::imageSuccess().isError());
  EXPECT_EQ(QUtils::imageErrorCode(QUtils::makeImageErrorCode(4)), 4);

  // Copying adds a reference instead of cloning the record, so the count is 2: one for each chain.
  QUtils::ErrorChain copy = QUtils::copyImageError(noText);
  EXPECT_EQ(copy.getRecord(), noText.getRecord());
  EXPECT_EQ(noText.getRecord()->refCount, 2);
}
