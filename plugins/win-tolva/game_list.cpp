/* Filled by the games work; until then the list is empty. */
#include "game_list.h"

void game_list_foreach(void (*)(void *, const char *, struct game_info *), void *)
{
}
