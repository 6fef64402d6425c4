/*
 * Entry point: passes the command line to proxy::run and returns its exit status.
 */
#include "proxy/proxy.h"

int main(int argc, char** argv) { return proxy::run(argc, argv); }
