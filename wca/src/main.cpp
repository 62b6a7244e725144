// Process entry of wca; the role is chosen in wca_main.
#include "wca.h"

int main(int argc, char **argv)
{
    return wca_main(argc, argv);
}
