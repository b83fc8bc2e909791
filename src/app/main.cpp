/*
 * Process entry point; all work and the exit status come from Main.
 */
#include "app/application.h"

int main(int argc, char** argv) { return qv::app::Main(argc, argv); }
