export function LoadingScreen() {
  return (
    <div class="loading-screen">
      <div class="spinner" />
    </div>
  );
}
