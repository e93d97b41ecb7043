#pragma once

namespace stile::sqlite {

// Registers the SQLite driver with the SQL access layer under "sqlite3".
void registerDriver();

}  // namespace stile::sqlite
