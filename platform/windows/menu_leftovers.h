// What Wine's menu builder leaves of the game's menu once its -r has run
// (menu_leftovers.cpp).
#pragma once

// Removes the game's folder of desktop entries when it is empty, and then
// its folder's description file, in the Linux desktop's data folder; under
// Wine only.
void removeMenuLeftovers(const char* menuFolder);
