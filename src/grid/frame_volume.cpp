// A volume's planes, one per envelope, for every point of its grid.
#include "grid/frame_volume.h"

#include <algorithm>
#include <utility>

#include "grid/grid_memory.h"

frame_volume::frame_volume(std::shared_ptr<const point_grid> grid)
    : x_steps(grid->x_steps), y_steps(grid->y_steps), z_steps(grid->z_steps), ray_depth(grid->y_steps),
      grid_(std::move(grid))
{
    const std::size_t points = std::size_t(grid_->ray_count()) * std::size_t(std::max(ray_depth, 0));
    allocate_table(env_lin_table, points, 1);
    allocate_table(env_logc_table, points, 1);
}
