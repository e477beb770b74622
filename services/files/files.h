// The stream and file-system requests.
#pragma once

void SpOpen();
void SpClose();
void SpRead();
void SpWrite();
void SpGetBlock();
void SpPutBlock();
void SpGets();
void SpPuts();
void SpFlush();
void SpSeek();
void SpTell();
void SpEof();
void SpError();
void SpRemove();
void SpRename();
