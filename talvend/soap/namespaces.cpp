// The XML namespace table of every SOAP context of the process.
#include "soapH.h"
#include "CentralSystemServiceSoap.nsmap"
