// decode: the upload decoder's program entry.
#include "decode.h"

int main(int argc, char **argv)
{
  return decode_main(argc, argv);
}
