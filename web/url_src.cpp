// Boost.URL's compiled part, built once into this library.
#include <boost/url/src.hpp>
