// Asio's TLS layer, compiled once for this program (the shared Asio build
// leaves it out, since the server speaks no TLS itself).
#include <boost/asio/ssl/impl/src.hpp>
